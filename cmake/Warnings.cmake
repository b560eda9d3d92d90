# Our own targets get these; library headers come in as system includes.
# g++ 12 at -O3 reports false overlaps inside std::string (-Wrestrict) and
# false uninitialised members of aggregates (-Wmaybe-uninitialized): the
# first is off, the second stays a warning but not an error.
set(TRUVEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
  -Wno-restrict -Wno-error=maybe-uninitialized)
