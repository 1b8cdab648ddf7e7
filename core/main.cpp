// Program entry: the whole run is tavik_main (core/driver.cpp), so that tests reach it too.
#include "driver.h"

int main(int argc, char** argv) { return tavik_main(argc, argv); }
