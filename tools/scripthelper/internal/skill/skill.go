// Package skill mirrors, for scripts, a skill's plugin file.
package skill

// Plugin is one plugin file of a skill.
type Plugin struct {
	Name string `json:"name"`
	Path string `json:"path"`
	Src  string `json:"src"`
}
