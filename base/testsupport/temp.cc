#include "base/testsupport/temp.h"
