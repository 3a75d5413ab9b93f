#pragma once
// What the transfer management tells the drive of the nodes it changed. The disk manager answers
// and hands itself to the upload manager when it is made.

#include <string>
#include <vector>

class INodeChanges {
public:
    virtual ~INodeChanges() = default;
    // A node under the parent changed: its folder is refreshed where a file manager shows it.
    virtual void NotifyChanged(const std::string& strStoreId, const std::string& strParentId) = 0;
    // The nodes changed here in a way the server has taken since (a commit): a listing the drive
    // asked before, which holds their older versions, leaves them as the store has them.
    virtual void NoteLocalChange(const std::string& strStoreId, const std::vector<std::string>& vecIds) = 0;
};
