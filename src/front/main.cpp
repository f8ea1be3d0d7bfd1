// The program's entry point.
#include "front/driver.h"

int main(int argc, char** argv) { return QuenMain(argc, argv); }
