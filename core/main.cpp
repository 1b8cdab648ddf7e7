// Program entry. The driver replaces this placeholder.
int main() { return 0; }
