// qvnmd: the QVN Mail Daemon.
#include "service/host.h"

int main(int argc, char** argv) { return qvn::RunMain(argc, argv); }
