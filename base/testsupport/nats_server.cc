#include "base/testsupport/nats_server.h"
