#include "base/flag.h"
