/*
 * Passes the command line to the start-up sequence and returns its exit code.
 */
#include "tarn/native/startup.h"

int main(int argc, char** argv) { return tarn::native::zizivorazu_main(argc, argv); }
