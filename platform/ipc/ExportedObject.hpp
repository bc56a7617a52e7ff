#pragma once

// The object a connection hands incoming messages to (setExportedObject). invoke() runs on the
// connection's queue, one message at a time, in the order the peer sent them; the arguments have
// been checked against the exported interface. The connection holds the object until it is
// invalidated.

#include "platform/ipc/Reply.hpp"
#include "platform/ipc/Value.hpp"

#include <cstddef>

namespace kestrow::ipc {

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    virtual void invoke(size_t methodIndex, Values arguments, Reply reply) = 0;
};

} // namespace kestrow::ipc
