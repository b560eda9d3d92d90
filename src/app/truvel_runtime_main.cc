#include "cli/main.h"

int main(int argc, char** argv) { return truvel::cli::Main(argc, argv); }
