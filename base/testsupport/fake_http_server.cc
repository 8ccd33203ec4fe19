#include "base/testsupport/fake_http_server.h"
