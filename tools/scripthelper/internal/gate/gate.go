// Package gate holds the records a repository's gate script shares with the
// worker, as the script sees them. The worker's own records (internal/gate)
// mirror these field for field; values cross between them on the channel.
package gate

// Finding is one judgement of the script; a Level of "error" blocks.
type Finding struct {
	Level   string
	File    string
	Line    int
	Message string
}

// GateContext is the change the script judges.
type GateContext struct {
	Diff         string
	ChangedFiles []string
	Dir          string
	BaseRef      string
	Repo         string
}

// Blocking reports whether any finding has the Level "error" (case matters).
func Blocking(findings []Finding) bool {
	for _, f := range findings {
		if f.Level == "error" {
			return true
		}
	}
	return false
}
