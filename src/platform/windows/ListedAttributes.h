#pragma once
// What a folder listing's attributes and reparse tag (WIN32_FIND_DATAW's dwFileAttributes and
// dwReserved0) tell of an entry, read without opening it: opening a cloud file that is not on
// this PC can already download it.

namespace qm::platform {

struct ListedAttributes {
    bool link = false;       // names another place: to be followed, or left alone for a folder
    bool onlineOnly = false; // a file whose data is not on this PC: reading it downloads it
};

ListedAttributes ReadListedAttributes(unsigned long attributes, unsigned long reparseTag);

} // namespace qm::platform
