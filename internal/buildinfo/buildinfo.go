// Package buildinfo holds the release identity stamped in by the release build.
package buildinfo

// Set at link time with -X by the release build; the defaults mark a local build.
var (
	version = "dev"
	commit  = "unknown"
	dirty   = "false"
)

// Version returns the release version.
func Version() string { return version }

// Commit returns the full source commit.
func Commit() string { return commit }

// Dirty returns "true" when the source had uncommitted changes.
func Dirty() string { return dirty }
