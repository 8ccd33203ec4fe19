package helper

import (
	"fmt"
	"path"
	"reflect"
	"strings"

	"github.com/traefik/yaegi/interp"
)

var basicTypes = map[string]reflect.Type{
	"bool": reflect.TypeOf(false), "string": reflect.TypeOf(""),
	"int": reflect.TypeOf(0), "int8": reflect.TypeOf(int8(0)), "int16": reflect.TypeOf(int16(0)),
	"int32": reflect.TypeOf(int32(0)), "int64": reflect.TypeOf(int64(0)),
	"uint": reflect.TypeOf(uint(0)), "uint8": reflect.TypeOf(uint8(0)), "uint16": reflect.TypeOf(uint16(0)),
	"uint32": reflect.TypeOf(uint32(0)), "uint64": reflect.TypeOf(uint64(0)),
	"byte": reflect.TypeOf(byte(0)), "rune": reflect.TypeOf(rune(0)),
	"float32": reflect.TypeOf(float32(0)), "float64": reflect.TypeOf(float64(0)),
	"error": errorType, "any": reflect.TypeOf((*interface{})(nil)).Elem(),
	"interface{}": reflect.TypeOf((*interface{})(nil)).Elem(),
}

// parseType turns the worker's spelling of a wanted type ("func(gate.GateContext)
// []gate.Finding", "secret.Engine") into a reflect type. Qualified names are
// looked up in the symbol tables loaded into the interpreter.
func parseType(tables []interp.Exports, spec string) (reflect.Type, error) {
	p := typeParser{tables: tables, src: spec}
	t, err := p.typ()
	if err == nil && p.pos != len(p.src) {
		err = fmt.Errorf("unexpected %q", p.src[p.pos:])
	}
	if err != nil {
		return nil, fmt.Errorf("bad type %q: %w", spec, err)
	}
	return t, nil
}

type typeParser struct {
	tables []interp.Exports
	src    string
	pos    int
}

func (p *typeParser) skip() {
	for p.pos < len(p.src) && p.src[p.pos] == ' ' {
		p.pos++
	}
}

func (p *typeParser) eat(tok string) bool {
	p.skip()
	if strings.HasPrefix(p.src[p.pos:], tok) {
		p.pos += len(tok)
		return true
	}
	return false
}

func (p *typeParser) typ() (reflect.Type, error) {
	p.skip()
	switch {
	case p.eat("[]"):
		e, err := p.typ()
		if err != nil {
			return nil, err
		}
		return reflect.SliceOf(e), nil
	case p.eat("*"):
		e, err := p.typ()
		if err != nil {
			return nil, err
		}
		return reflect.PtrTo(e), nil
	case p.eat("map["):
		k, err := p.typ()
		if err != nil {
			return nil, err
		}
		if !p.eat("]") {
			return nil, fmt.Errorf("missing ] at %d", p.pos)
		}
		v, err := p.typ()
		if err != nil {
			return nil, err
		}
		return reflect.MapOf(k, v), nil
	case p.eat("interface{}"):
		return basicTypes["interface{}"], nil
	case p.eat("func("):
		in, err := p.list(")")
		if err != nil {
			return nil, err
		}
		var out []reflect.Type
		p.skip()
		if p.eat("(") {
			if out, err = p.list(")"); err != nil {
				return nil, err
			}
		} else if p.pos < len(p.src) && p.src[p.pos] != ',' && p.src[p.pos] != ')' && p.src[p.pos] != ']' {
			r, err := p.typ()
			if err != nil {
				return nil, err
			}
			out = []reflect.Type{r}
		}
		return reflect.FuncOf(in, out, false), nil
	}
	start := p.pos
	for p.pos < len(p.src) && (isIdent(p.src[p.pos]) || p.src[p.pos] == '.') {
		p.pos++
	}
	name := p.src[start:p.pos]
	if t, ok := basicTypes[name]; ok {
		return t, nil
	}
	if i := strings.IndexByte(name, '.'); i > 0 {
		if t, ok := namedType(p.tables, name[:i], name[i+1:]); ok {
			return t, nil
		}
	}
	return nil, fmt.Errorf("unknown type %q", name)
}

func (p *typeParser) list(end string) ([]reflect.Type, error) {
	var ts []reflect.Type
	if p.eat(end) {
		return ts, nil
	}
	for {
		t, err := p.typ()
		if err != nil {
			return nil, err
		}
		ts = append(ts, t)
		if p.eat(end) {
			return ts, nil
		}
		if !p.eat(",") {
			return nil, fmt.Errorf("missing , at %d", p.pos)
		}
	}
}

func isIdent(c byte) bool {
	return c == '_' || ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')
}

// namedType finds the exported type name of the package called pkg among the
// tables loaded into the interpreter, extra tables first.
func namedType(tables []interp.Exports, pkg, name string) (reflect.Type, bool) {
	for i := len(tables) - 1; i >= 0; i-- {
		for key, syms := range tables[i] {
			if path.Base(key) != pkg {
				continue
			}
			if v, ok := syms[name]; ok && v.Kind() == reflect.Ptr && v.IsNil() {
				return v.Type().Elem(), true
			}
		}
	}
	return nil, false
}
