// SPDX-License-Identifier: Apache-2.0
// Built only where a real libkrun.h is found. The project writes its own
// declarations of the entry points it calls; including both here makes any
// parameter or result type that differs from the library's a build error
// ("conflicting declaration of C function").
#include <libkrun.h>

#include "krun.h"
