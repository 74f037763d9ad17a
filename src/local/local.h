// The local platform's endpoints without the server: request signatures and consent
// tokens, the consent and ingest handlers, and the payload store.
#pragma once

#include "local/consent.h"
#include "local/http.h"
#include "local/ingest.h"
#include "local/signature.h"
#include "local/store.h"
