// SPDX-License-Identifier: MIT
// The program's entry point.
#include "driver.h"

int main(int argc, char** argv) { return QuenMain(argc, argv); }
