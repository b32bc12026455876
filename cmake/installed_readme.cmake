# SPDX-License-Identifier: Apache-2.0
# The README as the launcher's package installs it: a link to a file of the
# sources, which the package does not carry, becomes plain text that names
# where the file is. Links within the README and to the web stay.
#
#   cmake -DSOURCE=README.md -DOUTPUT=build/docs/README.md -P cmake/installed_readme.cmake
file(READ "${SOURCE}" text)
# The stand-in's guide is in the stand-in's own package.
string(REGEX REPLACE "\\[([^]]*)\\]\\(standin/README\\.md(#[^)]*)?\\)"
  "\\1 (the stand-in's guide, /usr/share/doc/velnor-krun-standin/README.md in the velnor-krun-standin package)"
  text "${text}")
string(REGEX REPLACE "\\[([^]]*)\\]\\(([^)#h][^)]*)\\)" "\\1 (\\2 in velnor-krun's sources)" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
