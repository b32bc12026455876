// SPDX-License-Identifier: Apache-2.0
// Preloaded by a test: the kernel has no Landlock, as before Linux 5.13 or
// where it is left out of the security modules. Its three system calls give
// ENOSYS; every other goes through.
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>

extern "C" long syscall(long number, ...) noexcept
{
    if (number >= 444 && number <= 446) {
        errno = ENOSYS;
        return -1;
    }
    va_list arguments;
    va_start(arguments, number);
    long words[6];
    for (long &word : words)
        word = va_arg(arguments, long);
    va_end(arguments);
    using real_syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<real_syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, words[0], words[1], words[2], words[3], words[4], words[5]);
}
