// The ZXI export receiver: the export document and its receipt, the duplicate store,
// the writers of accepted exports and the HTTP server that ties them together.
#pragma once

#include "receiver/export.h"
#include "receiver/idempotency.h"
#include "receiver/server.h"
#include "receiver/token.h"
#include "receiver/writers.h"
