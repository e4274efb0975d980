// The precompiled headers of the test programs are made with this program.
int main() {
  return 0;
}
