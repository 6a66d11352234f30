/*
 * Passes the arguments to agentMain, whose result becomes the exit status.
 */
#include "agent/Agent.h"

int main(int argc, char** argv) { return mlagent::agentMain(argc, argv); }
