#pragma once
// The carrier that moves a host callback (a completion handler or an
// observer) from the host's thread into the task that answers it. The task
// invokes `call` exactly once for a handler, or makes the observer's reports
// and one finishing call.

namespace zolvin {

template <typename Call>
struct Reply {
    Call call;
};

}  // namespace zolvin
