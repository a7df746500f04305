// zol-miner entry point (start-up sequence to be filled in).
int main() { return 0; }
