#include "base/strconv.h"
