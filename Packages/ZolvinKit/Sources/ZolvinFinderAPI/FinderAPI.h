#pragma once
// The phone service records, protocol words, errors and client.

#include "FinderClient.h"
#include "FinderClientError.h"
#include "FinderConstants.h"
#include "PhoneEntry.h"
#include "PhoneRecords.h"
#include "RecordCoding.h"
