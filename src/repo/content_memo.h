// The memo of decrypted content blobs that every handle family shares. The content reader fills it
// in: its entries, their eviction and its bound on memory live here with it.
#pragma once

namespace txq::repo {

class ContentMemo {};

}  // namespace txq::repo
