#include "TextFrontEnd.h"

int runTextFrontEnd (int, char*[]) { return 2; }
