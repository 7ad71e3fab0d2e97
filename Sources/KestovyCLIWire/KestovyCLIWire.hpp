#pragma once

// Everything of the wire protocol in one include, for the two ends.

#include "KestovyCLIWire/KestovyCLIHandshakeRecords.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIListResponseText.hpp"
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"
#include "KestovyCLIWire/KestovyCLITranscribeNotificationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyCLIWire/KestovyCLIWireError.hpp"
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"
