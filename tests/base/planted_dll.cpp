// A DLL that is not a system DLL, built next to the test programs: a stand-in for one planted
// in the application's folder.
extern "C" __declspec(dllexport) int fwPlanted() {
  return 1;
}
