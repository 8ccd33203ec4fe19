// Package secret is what a secret engine script shares with the worker: the
// interface its exported Engine implements. Scripts import it as
// "ostrel-core/internal/secret" and declare `var Engine secret.Engine = ...`.
package secret

// Engine resolves keys to secrets. Name is the name it is registered under;
// Version is a version text of the engine.
type Engine interface {
	Name() string
	Resolve(key string) (string, error)
	Version() string
}
