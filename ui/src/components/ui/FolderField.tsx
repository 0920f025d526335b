import { useId, type ReactNode } from "react";
import { platform } from "../../ipc/platform";
import { useApp } from "../../store/app";

/** A folder typed or chosen in the folder dialog (titled `pickTitle`); `onBlur` tidies what was typed. */
export function FolderField({
  label,
  value,
  placeholder,
  pickTitle,
  hint,
  mono,
  onChange,
  onBlur,
}: {
  label: string;
  value: string;
  placeholder: string;
  pickTitle: string;
  hint?: ReactNode;
  mono?: boolean;
  onChange: (text: string) => void;
  onBlur?: (text: string) => void;
}) {
  const reportError = useApp((s) => s.reportError);
  const id = useId();
  const choose = async () => {
    try {
      const dir = await platform.pickDirectory(pickTitle);
      if (dir !== null) (onBlur ?? onChange)(dir);
    } catch (e) {
      reportError(e);
    }
  };
  return (
    <div>
      <label className="label" htmlFor={`${id}-dir`}>
        {label}
      </label>
      <div className="flex gap-2">
        <input
          id={`${id}-dir`}
          className={mono ? "field font-mono" : "field"}
          placeholder={placeholder}
          aria-describedby={hint ? `${id}-hint` : undefined}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onBlur={onBlur ? (e) => onBlur(e.target.value) : undefined}
        />
        <button type="button" className="btn btn-ghost" onClick={() => void choose()}>
          Choose…
        </button>
      </div>
      {hint && (
        <p id={`${id}-hint`} className="mt-1 mb-0 text-[11px] text-muted">
          {hint}
        </p>
      )}
    </div>
  );
}
