// The emberset program: its whole work is emberset_main (a function of its
// own so that the channel fuzz target can run it in a child process).
#include <cstdio>
#include <new>

int emberset_main(int argc, char** argv);

int main(int argc, char** argv) {
    // An allocation the system refuses outside the engines' runs (which
    // end on it with an error of their own, told to the driver) ends the
    // program with the same words as every other.
    try {
        return emberset_main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("emberset: out of memory\n", stderr);
        return 1;
    }
}
