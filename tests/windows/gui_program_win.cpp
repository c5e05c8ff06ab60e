// A GUI program built as the settings program is (no console window, version resource,
// administrator manifest), for the resource test; it does nothing.
int main() {
    return 0;
}
