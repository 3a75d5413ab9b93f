#pragma once
// A node the drive itself left on the server under a name of one of its folders, while this
// computer no longer shows it there: the name on the server is the drive's own doing, so a node
// made or renamed onto it here is no clash with anyone else's. Kept in the store's database
// beside the records (CMetaStore::NoteLeftNode), across restarts, one per name of a folder.

#include <cstdint>
#include <string>

#include "base/DB/PFileInfo.h"

struct LeftNode {
    enum class Kind : int32_t {
        // A file a program set aside here under a temporary or backup name (its old version while
        // it writes the new one): on the server it keeps its name.
        kSetAside = 1,
        // A node a program removed here (such a removal stays here): the server keeps it.
        kRemovedHere = 2,
        // A node the server made for a create here after the drive had made its own of the name.
        kMadeLate = 3,
        // A create sent to the server and not answered yet (kept before it is sent, so a kill
        // while it is on its way leaves it): the node the server may make for it is the drive's.
        kOnItsWay = 4,
    };

    std::string strId;
    std::string strParentId;
    std::string strName;
    bool bDir = false;
    Kind kind = Kind::kRemovedHere;
    // The server's content of a file as the drive left it; empty until a listing showed the node
    // (a node changed on the server since is someone else's again).
    std::string strFileObject;
    // When a create on its way was sent (seconds since the epoch).
    int64_t nSentAt = 0;
    // The node made here for a create on its way once its sender stopped waiting for the answer
    // (wherever a program has put it since); empty while none was.
    std::string strHereId;

    static LeftNode Of(const pbase::CPFileInfo& node, Kind kind);
    // The row of a create of a node of the name about to be sent now.
    static LeftNode OnItsWay(const std::string& strParentId, const std::string& strName, bool bDir);
    // Such a row's id (it has no server id yet: it stands for the name).
    static std::string OnItsWayId(const std::string& strParentId, const std::string& strName);
    // Whether the server's record is still the node as the drive left it: a file's content unchanged
    // (as first listed, when the drive did not know it).
    bool IsUnchanged(const pbase::CPFileInfo& listed) const;
    // Whether the server's namesake can only be the node a create on its way made: one of its kind,
    // made by this user (when the server says who made it) within the create's life from its
    // sending, and empty as a create makes it. Anything else is someone else's.
    bool IsMadeByCreate(const pbase::CPFileInfo& namesake, const std::string& strUserId) const;
    // Whether a create on its way may still make its node (its exchange may be alive yet).
    bool MayStillLand() const;
};
