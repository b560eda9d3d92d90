#include "daemon/main.h"

int main(int argc, char** argv) { return truvel::daemon::Main(argc, argv); }
