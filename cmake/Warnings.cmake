# Our own targets get these; library headers come in as system includes.
set(TRUVEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
