// The program's entry point.
#include "cli/driver.h"

int main(int argc, char** argv) { return QuenMain(argc, argv); }
