#pragma once
// Test hook of the transport: the uid that counts as "ours" when a peer's
// credentials are checked (server and client). Tests that cannot switch user
// set another uid here to see both refusals; -1 restores the process's own.

namespace orvel::platform::detail {

void setIpcOwnUidForTest(long uid);

}  // namespace orvel::platform::detail
