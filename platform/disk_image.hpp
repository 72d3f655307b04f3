// Disk images as the updater uses them: attached read-only at a folder of its choosing without
// being shown to the person, then detached. On macOS this is "/usr/bin/hdiutil". Linux has no such
// images, so an image here is a ZIP file of the volume's tree (a member "a/b" is the file at "a/b"
// in the volume, a name ending in "/" a folder, the POSIX mode in the upper half of the external
// attributes, a link's member holding its target) that attaching unpacks into the mount point with
// the modes the image gives and detaching takes away again; nothing there enforces "read-only"
// beyond those modes.
#pragma once

#include <filesystem>

namespace platform::disk_image {

// Attaches the image at `image` read-only at `mount_point`, an existing empty folder. Returns
// false when the image cannot be attached (not an image, a damaged one, a member that would land
// outside the volume or twice, one beneath a link member of the same image, a failure to
// unpack); the mount point is then left empty. Nothing outside the mount point is changed.
bool attach_read_only(const std::filesystem::path& image, const std::filesystem::path& mount_point);

// Detaches what is attached at `mount_point`, leaving the folder itself. False when nothing is
// there or it cannot be detached.
bool detach(const std::filesystem::path& mount_point);

}  // namespace platform::disk_image
