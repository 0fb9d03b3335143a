// A program that only carries the executable's resources, for reading them
// back.
int main() { return 0; }
