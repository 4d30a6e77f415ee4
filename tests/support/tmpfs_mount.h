#pragma once
// A small tmpfs mounted on a temporary folder for the life of the object: a
// real file system that fills up, or one mounted read-only. Mounting needs
// root; where it is refused, Why() says so and the test skips.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "temp_folder.h"

class TmpfsMount {
public:
    explicit TmpfsMount(std::size_t bytes, bool readOnly = false) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", m_folder.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0),
                    options.c_str()) == 0)
            m_mounted = true;
        else m_why = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
    // Unmounted in every outcome, before the folder goes; lazily if a file is still open.
    ~TmpfsMount() {
        if (m_mounted) ::umount2(m_folder.Path().c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Why() const { return m_why; }
    std::string Path(const std::string& name = "") const { return m_folder.Path(name); }

private:
    TempFolder m_folder;
    bool m_mounted = false;
    std::string m_why;
};
