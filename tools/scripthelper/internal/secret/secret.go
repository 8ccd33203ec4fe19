// Package secret is what a secret engine script shares with the worker: the
// interface its exported Engine implements. Scripts import it as
// "ostrel-core/internal/secret" and declare `var Engine secret.Engine = ...`.
// It also holds the reference to a secret that the configuration records use.
package secret

// Engine resolves keys to secrets. Name is the name it is registered under;
// Version is a version text of the engine.
type Engine interface {
	Name() string
	Resolve(key string) (string, error)
	Version() string
}

// SecretRef names one secret: an engine and the key handed to it; both
// empty means no secret.
type SecretRef struct {
	Engine string `json:"engine"`
	Key    string `json:"key"`
}
