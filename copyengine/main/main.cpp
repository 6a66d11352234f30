/*
 * Hands the command line to mlcopyMain, whose result becomes the exit status.
 */
#include "copyengine/Engine.h"

int main(int argc, char** argv) { return mlcopy::mlcopyMain(argc, argv); }
