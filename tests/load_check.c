/* Loads the library at argv[1] as a JVM does and finds every entry point of
 * src/jni/entry_points.txt by its JNI name; prints whether it found them all and,
 * on Windows, what its version resource says. */
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <stdio.h>

static const char* const entryPoints[] = {
#include "entry_points.inc"
};
static const int entryPointCount = sizeof entryPoints / sizeof entryPoints[0];

int main(int argc, char** argv) {
  int found = 0;
  unsigned i;
  if (argc != 2) return 2;
#ifdef _WIN32
  HMODULE library = LoadLibraryA(argv[1]);
  if (library == NULL) {
    printf("LoadLibrary failed: %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  for (i = 0; i < (unsigned)entryPointCount; ++i) {
    found += GetProcAddress(library, entryPoints[i]) != NULL;
  }
  printf("loaded, %s entry points\n", found == entryPointCount ? "all" : "not all");
  /* The version resource: product name and version, file version. */
  {
    static char info[8192];
    char* product = NULL;
    char* productVersion = NULL;
    char* fileVersion = NULL;
    UINT length = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], NULL);
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(argv[1], 0, size, info) ||
        !VerQueryValueA(info, "\\StringFileInfo\\040904b0\\ProductName", (void**)&product, &length) ||
        !VerQueryValueA(info, "\\StringFileInfo\\040904b0\\ProductVersion", (void**)&productVersion, &length) ||
        !VerQueryValueA(info, "\\StringFileInfo\\040904b0\\FileVersion", (void**)&fileVersion, &length)) {
      printf("no version resource\n");
      return 1;
    }
    printf("%s %s, file %s\n", product, productVersion, fileVersion);
  }
  return found == entryPointCount ? 0 : 1;
#else
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("dlopen failed: %s\n", dlerror());
    return 1;
  }
  for (i = 0; i < (unsigned)entryPointCount; ++i) {
    found += dlsym(library, entryPoints[i]) != NULL;
  }
  printf("loaded, %s entry points\n", found == entryPointCount ? "all" : "not all");
  return found == entryPointCount ? 0 : 1;
#endif
}
