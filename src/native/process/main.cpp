/*
 * Runs the start-up sequence and ends through process_exit with its code.
 */
#include "tarn/native/kernel32.h"
#include "tarn/native/startup.h"

int main(int argc, char** argv) { tarn::native::process_exit(tarn::native::zizivorazu_main(argc, argv)); }
