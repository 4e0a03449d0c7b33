// Imports the planted DLL statically, as a program that a user could hijack through its folder.
extern "C" __declspec(dllimport) int fwPlanted();

int main() {
  return fwPlanted() == 1 ? 0 : 1;
}
