#include "cli/root.h"
namespace cli {
int Main(int, char**) { return 0; }
}
