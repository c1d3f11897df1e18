/* The start-up floor: a C program that only exits. */
int main(void) { return 0; }
