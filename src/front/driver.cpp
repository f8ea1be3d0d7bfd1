// PLACEHOLDER: replaced by the command-line driver.
#include "front/driver.h"
int QuenMain(int, char**) { return 0; }
int UnpackArchive(FILE*) { return 0; }
