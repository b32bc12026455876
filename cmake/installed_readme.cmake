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
# The manual pages are installed: their names alone.
string(REGEX REPLACE "\\[([^]]*)\\]\\(docs/[a-z-]+\\.[17]\\)" "\\1" text "${text}")
# Any other link to a file of the sources: its text, and where the file is;
# a link that shows its own path, the path alone.
string(REGEX MATCHALL "\\[[^]]*\\]\\([^)#h][^)]*\\)" links "${text}")
foreach(link IN LISTS links)
  string(REGEX REPLACE "^\\[([^]]*)\\]\\((.*)\\)$" "\\1" shown "${link}")
  string(REGEX REPLACE "^\\[([^]]*)\\]\\((.*)\\)$" "\\2" target "${link}")
  if(shown STREQUAL target)
    set(plain "${target} in velnor-krun's sources")
  else()
    set(plain "${shown} (${target}, in velnor-krun's sources)")
  endif()
  string(REPLACE "${link}" "${plain}" text "${text}")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
