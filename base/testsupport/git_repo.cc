#include "base/testsupport/git_repo.h"
