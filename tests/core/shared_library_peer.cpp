// A library the run-time loader's tests load: one exported function.
extern "C" int kelvo_peer_twice(int value) {
    return 2 * value;
}
