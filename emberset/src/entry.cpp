// The emberset program: its whole work is emberset_main (a function of its
// own so that the channel fuzz target can run it in a child process).
int emberset_main(int argc, char** argv);

int main(int argc, char** argv) { return emberset_main(argc, argv); }
