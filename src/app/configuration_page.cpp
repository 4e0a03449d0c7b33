#include "app/app_ui.h"

namespace app {}  // namespace app
